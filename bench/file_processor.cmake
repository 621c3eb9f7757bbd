quillora_add_bench(file_processor LIBS quillora_mix Qt6::Core)
