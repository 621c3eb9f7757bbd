quillora_add_bench(mix_export LIBS quillora_mix Qt6::Core)
