// The boot program TendrixBoot (see TendrixBootMain.h).
#include "Installer/Boot/TendrixBootMain.h"

int main() { return installer::TendrixBootMain(); }
