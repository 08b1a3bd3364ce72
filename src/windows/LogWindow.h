#pragma once

#include "logexport/LogExport.h"
#include "store/Records.h"
#include "windows/AccountWindow.h"
#include "windows/ShownRowsModel.h"

#include <QTimer>
#include <memory>
#include <optional>

class QProgressDialog;
class QPushButton;
class QThread;
class QComboBox;
class QLineEdit;
class QMouseEvent;
class QScrollBar;

namespace gw {

class EventTableModel;
class FileExport;
class GWDeletableTable;
struct ExportRequest;

// Event Log: per account, every recorded event, oldest at the top; selected rows are removed
// from the log with the Delete key. Follows the store while open and keeps the newest event
// in view.
//
// The table holds only the rows in view (ShownRowsModel over the log's model), so that it
// keeps no state per row of the log; the scroll bar beside it runs over the whole log and moves
// them. Rows are addressed by their position in the whole log everywhere else: the selection
// is kept here as ranges of those positions, and the table's own selection shows its part of it.
class LogWindow final : public AccountWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LogWindow)
public:
    // The smallest size: text in a larger font makes it larger. The user's size and column
    // widths are kept in the preferences when the window hides and used by the next one.
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 200;
    static constexpr int kExportButtonWidth = 90;

    // A new, fully built window, not yet shown; closing it only hides it.
    static std::unique_ptr<LogWindow> logWindow();

    explicit LogWindow(QWidget* parent = nullptr);
    ~LogWindow() override;

    // The shown account's log read afresh, scrolled to its end.
    void handleEventsChanged();
    // The table's delete action: removes the selected events in one change, then saves.
    void deleteLogItems(GWDeletableTable* sender);
    // Shows this account's log with the event of this id selected and in view, also once the
    // window is shown (instead of the end). Its row is found from the end of the store's index
    // of ids, without reading rows. False when the event is not in the account's log.
    bool selectEvent(Account* account, qint64 eventId);

    // How long an export runs before its progress dialog shows.
    static constexpr int kExportProgressDelayMs = 500;

    // The "Export..." button: asks for a file and starts writing the rows shown to it.
    void exportLog();
    // Writes the rows the table shows, in its order, to path as one whole file (never a part
    // of one), before returning: empty on success, else why it failed.
    QString exportToFile(const QString& path, ExportFormat format) const;
    // The same on a thread of its own: the rows shown are taken now (their ids), then read and
    // written while the window goes on, with a window-modal progress dialog that can cancel it.
    // exportFinished tells how it ended. False, with the reason and nothing written, when it
    // could not start (the file cannot be made, an export is running).
    bool startExport(const QString& path, ExportFormat format, QString* error);
    bool isExporting() const { return m_exportThread != nullptr; }
    // Stops the running export; what was at its path stays as it was.
    void cancelExport();
    // The running export's progress dialog (null before the first export).
    QProgressDialog* exportProgress() const { return m_exportProgress; }
    // The format of a file dialog's name filter, and a file name ending in its suffix.
    static ExportFormat formatOfFilter(const QString& nameFilter);
    static QString withSuffix(const QString& path, ExportFormat format);

    GWDeletableTable* eventTable() const { return m_eventTable; }
    // The whole log; the table's own model is shownRows(), the rows in view.
    EventTableModel* eventModel() const { return m_model; }
    ShownRowsModel* shownRows() const { return m_shown; }
    // Over the whole log: its value is the log's row at the top of the table.
    QScrollBar* logScrollBar() const { return m_logScrollBar; }
    // The log's row at this height of the table's viewport (-1 for none).
    int logRowAt(int y) const;
    // The selected rows of the whole log, which the Delete key removes; setting them shows them
    // selected where in view. The table's own selection only shows them.
    const RowRanges& selectedRows() const { return m_selected; }
    void setSelectedRows(const RowRanges& rows);
    QPushButton* exportButton() const { return m_exportButton; }
    // Above the table: the words to find (Esc clears them) and the kind of events shown.
    QLineEdit* searchField() const { return m_searchField; }
    QComboBox* kindFilter() const { return m_kindFilter; }
    // The tooltip of a cell at this point of the table's viewport: its whole text when it is
    // cut where it is drawn, else empty.
    QString cellToolTipAt(const QPoint& position) const;

Q_SIGNALS:
    // A started export ended: written, or not (error empty when it was cancelled).
    void exportFinished(bool written, const QString& error);

protected:
    QList<QMetaObject::Connection> observeAccount(Account* account) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void handleRecordsChanged() override { handleEventsChanged(); }
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The constructor's three parts: the search field and kind filter above the table, the
    // selection and scroll position kept to the log's rows as they come and go, and the table
    // of the rows in view beside the log's scroll bar.
    void buildFilterBar();
    void followModelRows();
    void buildTable();
    void layOut();
    void restoreLayout();
    void saveLayout() const;
    void handleEventAdded(const Event& event);
    void updateScrollRange();
    void showSelection(); // m_selected's rows in view into the table's selection
    bool handleViewportEvent(QEvent* event);
    void mousePressed(const QMouseEvent* event);
    void selectTo(int row); // from the anchor, as a drag or a shift-click does
    void dragStep();
    void handleEventsRemoved(const QList<qint64>& eventIds);
    void applyFilter();
    void scrollToEnd();
    int rowOfEvent(qint64 eventId) const;
    std::optional<ExportRequest> exportRequest(ExportFormat format) const;
    QString exportThroughModel(const QString& path, ExportFormat format) const;
    void showExportProgress(int rows);
    void finishExport();

    EventTableModel* m_model;
    ShownRowsModel* m_shown;
    GWDeletableTable* m_eventTable;
    QScrollBar* m_logScrollBar;
    QPushButton* m_exportButton;
    QLineEdit* m_searchField;
    QComboBox* m_kindFilter;
    int m_rowToShow = -1;   // selectEvent's row, scrolled to when the window is first shown
    bool m_wasAtEnd = true; // while rows are being added on top
    RowRanges m_selected;
    RowRanges m_selectedBefore; // kept as the anchor was set: what a shift-click or drag adds to
    int m_anchor = -1;
    bool m_dragging = false;
    int m_dragDirection = 0;                 // -1 above the table, 1 below it, 0 within
    QTimer m_dragScroll;                     // scrolls while a drag is held above or below the table
    std::unique_ptr<FileExport> m_export;    // the running export
    std::unique_ptr<QThread> m_exportThread; // writing it
    QProgressDialog* m_exportProgress = nullptr;
    QTimer m_exportTick;               // the progress dialog follows the export
    bool m_alertExportFailure = false; // started from the button: a failure is told in an alert
};

} // namespace gw
