quillora_add_bench(sha256 LIBS quillora_wavio)
