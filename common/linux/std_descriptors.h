// Standard input, output and error as a program of the kit finds them at start.
// A closed one would be taken by the next file the program opens (a device, the
// trace, the file it patches), and console text or an error line would land in
// that file; so each closed one is first opened on /dev/null.
#pragma once

namespace rk::host {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0 for
// reading, 1 and 2 for writing). Call before anything else is opened. false when
// /dev/null cannot be opened.
bool open_standard_descriptors();

}  // namespace rk::host
