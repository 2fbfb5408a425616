"""Writers (and readers for dumps) of the files the runtime takes from outside tools: boot files,
patch files, ISA-rewrite tables and param.sfo files."""
