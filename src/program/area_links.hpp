// Where a lower area needs one above it while the program runs, the program hands the higher area's
// function down: quitting and a restart stop the live clipper and the video downloads, signing out stops
// the downloads, and a failed opening of the browser is filed as an error report.
#pragma once

namespace trovalex {

// Hands them all over. Called once at start-up, before the first command.
void link_areas();

}  // namespace trovalex
