quillora_add_bench(startup LIBS quillora_app Qt6::Widgets)
