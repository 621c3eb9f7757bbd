quillora_add_bench(preview_seek LIBS quillora_mix quillora_testsupport Qt6::Core)
