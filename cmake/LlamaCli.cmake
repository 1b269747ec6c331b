# The local language-model tool, llama-cli, as scripts/setup builds it (scripts/llama-cli):
# one copy per machine, outside the clone, in a folder named by llama.cpp's tag, with the
# tree's gguf-py beside it (the tests write their model with it). TALLYWICK_LLAMA_CLI names
# another program instead. The installation puts it into "bin" beside the executable
# (src/app); the tests that run the real tool take it from here.
include(SetupTool)
tallywick_setup_tool(TALLYWICK_LLAMA_CLI llama-cli llamaCpp)
