#pragma once

namespace gw {

// Installs, once, the accessibility interface of TimelineView: a list with a child per buddy's
// row, named by the buddy, described by when it was last seen, whose text is its online spans
// on the last day shown. The keyboard's current row is the focused child.
void installTimelineAccessibility();

} // namespace gw
