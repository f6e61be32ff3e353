# Stands in for a page check when node was not found at configure time.
message(FATAL_ERROR "node was not found: run scripts/setup (it installs nodejs and npm), then configure again")
