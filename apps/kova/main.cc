/*
 * Passes the command line to service::Main and returns its result as the exit code.
 */
#include "service/server.h"

int main(int argc, char** argv) { return service::Main(argc, argv); }
