quillora_add_bench(session_render LIBS quillora_audio quillora_testsupport Qt6::Core)
