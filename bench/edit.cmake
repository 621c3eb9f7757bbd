quillora_add_bench(edit_export LIBS quillora_edit Qt6::Core)
quillora_add_bench(edit_preview LIBS quillora_edit Qt6::Core)
quillora_add_bench(waveform_paint LIBS quillora_editor Qt6::Widgets)
