#pragma once

namespace varnelo::testing {

// Sets up what every test program shares before the Qt application exists: a time zone far from
// China (so a China-time slip shows), the offscreen platform, and data/config folders inside a
// temporary sandbox so no test touches the user's real files.
void prepareTestEnvironment();

} // namespace varnelo::testing
