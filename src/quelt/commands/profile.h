// `start --profile`: the two profile files in the working folder. Nothing in the program samples
// CPU or heap, so the files stay empty; they are created and closed as a profiled run would.
#pragma once

namespace quelt::commands {

void startProfile();
// Writes and closes the files; a second call does nothing.
void stopProfile();

}  // namespace quelt::commands
