quillora_add_bench(wav_read LIBS quillora_wavio Qt6::Core)
