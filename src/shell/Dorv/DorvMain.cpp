// Dorv: the environment chooser that starts the desktop shell.
#include "shell/Dorv/Dorv.h"

int main(int argc, char** argv) { return dorv::RunDorv(argc, argv); }
