quillora_add_bench(mix_analysis LIBS quillora_mix Qt6::Core)
