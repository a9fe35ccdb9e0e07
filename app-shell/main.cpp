/*
 * Hands control to RunApplication, whose result becomes the process's exit status.
 */
#include "app-shell/app_delegate.h"

int main(int argc, char** argv) { return tarvok::app_shell::RunApplication(argc, argv); }
