# The local speech recogniser, whisper-cli, as scripts/setup builds it (scripts/whisper-cli):
# one copy per machine, outside the clone, in a folder named by whisper.cpp's version.
# TALLYWICK_WHISPER_CLI names another program instead. The installation puts it into "bin"
# beside the executable (src/app); the tests that run the real recogniser take it from here.
include(SetupTool)
tallywick_setup_tool(TALLYWICK_WHISPER_CLI whisper-cli whisperCpp)
