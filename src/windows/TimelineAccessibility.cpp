/*
 * Presents the timeline chart to screen readers as a list widget whose children are the buddies'
 * rows. The list creates a row interface the first time its index is asked for, registers it with
 * Qt and hands out the same one afterwards. A row keeps only a guarded view pointer and an index,
 * so names, spoken texts, geometry and state are fetched from the view at each call. The view's
 * focus and text events name a child by row number, so child indexes here must stay equal to
 * indexes in the view's rows.
 */
#include "windows/TimelineAccessibility.h"

#include "windows/AccessibleFactory.h"
#include "windows/TimelineView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWindow>
#include <algorithm>

namespace gw {

namespace {

// One buddy's row, read from the view whenever asked.
class RowAccessible final : public QAccessibleInterface, public QAccessibleTextInterface
{
public:
    // The row is bound to a position, not to a buddy: after a reload sorts the rows anew, the same
    // interface speaks for whichever buddy now stands at that index.
    RowAccessible(TimelineView* view, int row)
        : m_view(view)
        , m_row(row)
    {}

    int row() const { return m_row; }
    const TimelineView* view() const { return m_view; }

    // QAccessibleInterface
    bool isValid() const override { return m_view && m_row < m_view->rows().size(); }
    // A row has no QObject of its own, so Qt can't drop its interface along with an object; the
    // list has to delete it by id.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override
    {
        return QAccessible::queryAccessibleInterface(m_view.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name:
            return m_view->rows().at(m_row).name;
        case QAccessible::Description:
            return m_view->lastSeenSpoken(m_row);
        case QAccessible::Value:
            return m_view->daySpansSpoken(m_row);
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        // rowRect() is in viewport coordinates, so the mapping to the screen goes through the
        // viewport, not the view.
        const QRect r = m_view->rowRect(m_row);
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State st;
        if (!isValid())
            return st;
        st.focusable = true;
        st.selectable = true;
        st.readOnly = true;
        // The chart has no selection apart from the current row, so selected follows it even
        // without keyboard focus, while focused needs both.
        const bool current = m_view->currentRow() == m_row;
        st.selected = current;
        st.focused = current && m_view->hasFocus();
        if (!m_view->viewport()->rect().intersects(m_view->rowRect(m_row)))
            st.offscreen = true;
        return st;
    }
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        // Lets assistive tools reach the text methods below; other interface types are declined.
        return t == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
    }

    // QAccessibleTextInterface: the day's spans, read-only, with no caret or selection.
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override
    {
        // The sentence is built anew for each call, so offsets hold only until the view scrolls to
        // another day or reloads.
        const QString all = text(QAccessible::Value);
        // A negative or too large end means the end of the text. The end is settled first because
        // it is the upper bound for the start: with 20 characters, (5, -1) gives 5 to 20 and (30,
        // 10) gives an empty string.
        if (endOffset < 0 || endOffset > all.size())
            endOffset = int(all.size());
        startOffset = std::clamp(startOffset, 0, endOffset);
        return all.mid(startOffset, endOffset - startOffset);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                             int* endOffset) const override
    {
        // Only single characters have a neighbour: offset 3 gives character 2. Larger units have
        // none, since the whole text is one unit, and report -1 for both offsets.
        if (type == QAccessible::CharBoundary && offset > 0)
            return textAtOffset(offset - 1, type, startOffset, endOffset);
        *startOffset = *endOffset = -1;
        return {};
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                            int* endOffset) const override
    {
        if (type == QAccessible::CharBoundary)
            return textAtOffset(offset + 1, type, startOffset, endOffset);
        *startOffset = *endOffset = -1;
        return {};
    }
    // A character alone; anything larger is the whole line, which is one sentence.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                         int* endOffset) const override
    {
        const QString all = text(QAccessible::Value);
        // An offset equal to the length is already outside, so asking for the character after the
        // last one ends here with -1 and an empty string.
        if (offset < 0 || offset >= all.size()) {
            *startOffset = *endOffset = -1;
            return {};
        }
        if (type == QAccessible::CharBoundary) {
            *startOffset = offset;
            *endOffset = offset + 1;
            return all.mid(offset, 1);
        }
        *startOffset = 0;
        *endOffset = int(all.size());
        return all;
    }
    int characterCount() const override { return int(text(QAccessible::Value).size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = offset;
        *endOffset = offset;
        return {};
    }

private:
    // Becomes null when the view is destroyed, which the methods that use the view test for first.
    QPointer<TimelineView> m_view;
    int m_row;
};

// The chart as a list of its rows.
class TimelineAccessible final : public QAccessibleWidget
{
public:
    explicit TimelineAccessible(TimelineView* view)
        : QAccessibleWidget(view, QAccessible::List)
    {}
    ~TimelineAccessible() override
    {
        // Registered interfaces belong to Qt's cache, so they are released through their ids, not
        // with delete.
        for (QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
    }
    TimelineAccessible(const TimelineAccessible&) = delete;
    TimelineAccessible& operator=(const TimelineAccessible&) = delete;

    TimelineView* view() const { return qobject_cast<TimelineView*>(widget()); }

    int childCount() const override { return view() ? int(view()->rows().size()) : 0; }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        const auto it = m_rows.constFind(index);
        if (it != m_rows.cend()) {
            // The id is looked up instead of keeping a pointer, so an interface that Qt has
            // already dropped is not returned; a new one then replaces the entry.
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(*it))
                return known;
        }
        auto* row = new RowAccessible(view(), index);
        m_rows.insert(index, QAccessible::registerAccessibleInterface(row));
        return row;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const auto* row = dynamic_cast<const RowAccessible*>(child);
        // Rejects interfaces of other kinds, rows of another view, and rows whose index is now
        // past the end.
        return row && row->view() == view() && row->row() < childCount() ? row->row() : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const TimelineView* timeline = view();
        if (!timeline)
            return nullptr;
        // The point arrives in screen coordinates; the row rectangles are relative to the
        // viewport.
        const QPoint at = timeline->viewport()->mapFromGlobal(QPoint(x, y));
        if (!timeline->viewport()->rect().contains(at))
            return nullptr;
        for (int i = 0; i < timeline->rows().size(); ++i) {
            if (timeline->rowRect(i).contains(at))
                return child(i);
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        const TimelineView* timeline = view();
        // In an empty chart the current row is -1, which child() turns into null.
        return timeline && timeline->hasFocus() ? child(timeline->currentRow()) : nullptr;
    }

private:
    // Mutable because child() is const yet fills it on demand. Entries stay when the list shrinks,
    // and are reused if it grows again.
    mutable QHash<int, QAccessible::Id> m_rows; // row -> its interface
};

} // namespace

void installTimelineAccessibility()
{
    // The view's constructor calls this, so it runs once for each view created.
    installAccessibleFactory<TimelineView, TimelineAccessible>();
}

} // namespace gw
