// The client's usage text as a user sees it for "lumbrake-client", written out by hand.
#pragma once

#include <string_view>

namespace lumbrake::client::test_support {

inline constexpr std::string_view kUsageForLumbrakeClient =
    "Usage: lumbrake-client -c <configfile>\n"
    "\n"
    "Options:\n"
    "    -c, --config CONFIGFILE\n"
    "                        config file\n"
    "    -i, --init          initialize a new config file\n"
    "    -n                  don't check for or download a new patcher\n"
    "    -h, --help          print this help menu\n"
    "    -s, --scan          scan files first\n"
    "\n";

}  // namespace lumbrake::client::test_support
