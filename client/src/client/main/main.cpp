// lumbrake-client: keeps an install directory identical to a patch server's release.
#include "client/main/startup.h"

int main(int argc, char** argv) { return lumbrake::client::run_client(argc, argv); }
