quillora_add_bench(training_import LIBS quillora_training Qt6::Widgets)
