#pragma once

namespace gw {

// Installs, once, the accessibility interface of GWDeletableTable: a screen reader is told the
// rows of the whole model behind the view (a ShownRowsModel's source, else the view's model)
// and reads any of them, not only the few the view draws; the selection is the owner's
// (GWDeletableTable::rowSelection) when it keeps one. Cells are read from the model when
// asked, one at a time, so a log of a million rows is never read whole.
void installTableAccessibility();

} // namespace gw
