// command's logic; main.cpp is its entry point.
