#pragma once

namespace gw::test {

// The offscreen platform cannot raise windows or set their opacity, and warns each time a
// pop-up fades or rises. Tests that show pop-ups there drop those warnings and keep the rest.
void ignoreOffscreenPlatformWarnings();

} // namespace gw::test
