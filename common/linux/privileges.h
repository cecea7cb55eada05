// Who a program of the kit runs as. One policy for all of them: a program runs
// with the rights of the user who started it and nothing more. Raised rights (a
// copy installed setuid or setgid, file capabilities) are given up for good
// before anything is opened; only the io bus keeps them, and only until it has
// taken its port rights. What the port rights are belongs to bus_io.cpp.
#pragma once

#include <string>

namespace rk::host {

// Gives up raised rights for good: group and user ids back to the real ones
// (real, effective and saved alike) and, unless the program runs as root, every
// capability. Nothing to do for a program started plainly. false and error ("what:
// why") when they cannot be given up.
bool give_up_raised_rights(std::string& error);

// The io bus's step once its port rights are taken: the program becomes, for
// good, the user who started it and holds no capability. A setuid-root copy goes
// back to its real ids and keeps that user's groups; root with sudo's SUDO_UID
// and SUDO_GID goes to that user with its primary group alone; root itself stays
// root, as it was started. false and error when that cannot be done or proved.
bool give_up_rights_after_port_access(std::string& error);

}  // namespace rk::host
