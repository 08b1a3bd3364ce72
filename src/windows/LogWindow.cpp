#include "windows/LogWindow.h"

#include "logexport/FileExport.h"
#include "prefs/GWPreferences.h"
#include "store/GWDataManager.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QThread>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <numeric>
#include <utility>

namespace gw {

std::unique_ptr<LogWindow> LogWindow::logWindow()
{
    return std::make_unique<LogWindow>();
}

LogWindow::LogWindow(QWidget* parent)
    : AccountWindow(parent)
    , m_model(new EventTableModel(this))
    , m_shown(new ShownRowsModel(m_model, this))
    , m_eventTable(new GWDeletableTable(this))
    , m_logScrollBar(new QScrollBar(Qt::Vertical, this))
    , m_exportButton(new QPushButton(tr("Export..."), this))
    , m_searchField(new QLineEdit(this))
    , m_kindFilter(new QComboBox(this))
{
    resize(kWidth, kHeight);
    buildFilterBar();
    followModelRows();
    buildTable();
    connect(m_exportButton, &QPushButton::clicked, this, &LogWindow::exportLog);

    // Stacking order: scroll view, pop-up.
    m_eventTable->lower();

    layOut();
    restoreLayout();

    finishBuilding();
    setWindowTitle(tr("Event Log"));
}

void LogWindow::buildFilterBar()
{
    m_searchField->setPlaceholderText(tr("Search"));
    m_searchField->setAccessibleName(tr("Search events"));
    m_searchField->setAccessibleDescription(
        tr("Shows only the events whose buddy name or details contain these words. Escape clears it."));
    m_kindFilter->setAccessibleName(tr("Kind of events"));
    m_kindFilter->setAccessibleDescription(tr("Shows only the events of this kind."));
    // The clear button shows only while there is text: it is made when the field first takes
    // the focus or text. Its icon is an image file, and reading the first one loads every image
    // format plugin, a few ms of the window's opening and memory held for as long as the
    // program runs.
    connect(m_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.isEmpty())
            m_searchField->setClearButtonEnabled(true);
    });
    m_searchField->installEventFilter(this);
    m_kindFilter->addItems({tr("All"), tr("Online and offline"), tr("Messages"), tr("Typing")});
    connect(m_searchField, &QLineEdit::textChanged, this, &LogWindow::applyFilter);
    connect(m_kindFilter, &QComboBox::currentIndexChanged, this, &LogWindow::applyFilter);
}

void LogWindow::followModelRows()
{
    // A search adds older rows on top while it runs: the view stays at the end if it was there,
    // else on the rows it showed. The selection keeps to its events as rows come and go.
    connect(m_model, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this] { m_wasAtEnd = m_logScrollBar->value() >= m_logScrollBar->maximum(); });
    connect(m_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) {
                m_selected.insertRows(first, last - first + 1);
                m_selectedBefore.insertRows(first, last - first + 1);
                if (m_anchor >= first)
                    m_anchor += last - first + 1;
                const int top = m_shown->first();
                updateScrollRange();
                if (m_wasAtEnd)
                    scrollToEnd();
                else if (first <= top)
                    m_logScrollBar->setValue(top + last - first + 1);
                showSelection();
            });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
        m_selected.removeRows(first, last);
        m_selectedBefore.removeRows(first, last);
        if (m_anchor > last)
            m_anchor -= last - first + 1;
        else if (m_anchor >= first)
            m_anchor = -1;
        updateScrollRange();
        showSelection();
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_selected.clear();
        m_selectedBefore.clear();
        m_anchor = -1;
        updateScrollRange();
    });
}

void LogWindow::buildTable()
{
    m_eventTable->setModel(m_shown);
    m_eventTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_eventTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_eventTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The table's rows are those in view: its own scroll bar has nothing to scroll. The log's
    // scroll bar stands beside it, and the mouse over the table is handled here, in log rows.
    m_eventTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_eventTable->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    m_eventTable->setAutoScroll(false);
    connect(m_eventTable->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (value != 0)
            m_eventTable->verticalScrollBar()->setValue(0);
    });
    m_eventTable->viewport()->installEventFilter(this);
    m_logScrollBar->setSingleStep(1);
    connect(m_logScrollBar, &QScrollBar::valueChanged, this, [this](int value) {
        m_shown->setFirst(value);
        showSelection();
    });
    m_dragScroll.setInterval(50);
    connect(&m_dragScroll, &QTimer::timeout, this, &LogWindow::dragStep);
    m_eventTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_eventTable->setShowGrid(false);
    m_eventTable->setWordWrap(false);
    // Rows of one height: the view never asks the model to measure a million rows.
    m_eventTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_eventTable->verticalHeader()->hide();
    m_eventTable->verticalHeader()->setDefaultSectionSize(m_eventTable->fontMetrics().height() + 6);
    m_eventTable->horizontalHeader()->setHighlightSections(false);
    // 150 wide, or what a larger font needs for the headers and a date.
    const int cellMargin =
        2 * (m_eventTable->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_eventTable) + 1);
    const QString longDate =
        QLocale::system().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 59, 59)), QLocale::ShortFormat);
    for (int column = 0; column < EventTableModel::ColumnCount; ++column) {
        int width = std::max(150, m_eventTable->horizontalHeader()->sectionSizeHint(column));
        if (column == EventTableModel::DateColumn)
            width = std::max(width, m_eventTable->fontMetrics().horizontalAdvance(longDate) + cellMargin);
        m_eventTable->setColumnWidth(column, width);
    }
    m_eventTable->setAccessibleName(tr("Events"));
    m_eventTable->setAccessibleDescription(
        tr("The events of the account, oldest first. Delete removes the selected ones."));
    m_eventTable->horizontalScrollBar()->setAccessibleName(tr("Columns"));
    m_logScrollBar->setAccessibleName(tr("Position in the event log"));
    m_eventTable->setDeleteTarget(this);
    m_eventTable->setDeleteAction([this](GWDeletableTable* table) { deleteLogItems(table); });
    m_eventTable->setRowSelection([this]() -> const RowRanges& { return m_selected; });
}

LogWindow::~LogWindow()
{
    // An export still running is stopped and leaves nothing behind.
    if (m_exportThread) {
        m_export->cancel();
        m_exportThread->wait();
    }
    m_eventTable->setRowSelection({}); // the table outlives m_selected
}

void LogWindow::layOut()
{
    // Pop-up and "Export..."; search field and kind filter; the table with the log's scroll
    // bar right beside it, taking the room that is left. The controls take what their text
    // needs in the font in use.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->addWidget(accountsPopUp(), 0, 0);
    grid->addWidget(m_exportButton, 0, 1);
    grid->addWidget(m_searchField, 1, 0);
    grid->addWidget(m_kindFilter, 1, 1);
    auto* tableRow = new QHBoxLayout;
    tableRow->setSpacing(0);
    tableRow->addWidget(m_eventTable, 1);
    tableRow->addWidget(m_logScrollBar);
    grid->addLayout(tableRow, 2, 0, 1, 2);
    grid->setRowStretch(2, 1);
    grid->setColumnStretch(0, 1);
    m_exportButton->setMinimumWidth(kExportButtonWidth);
    m_kindFilter->setMinimumWidth(150);
    // Room for the header and a few rows whatever the font.
    m_eventTable->setMinimumHeight(2 * m_eventTable->frameWidth() +
                                   m_eventTable->horizontalHeader()->sizeHint().height() +
                                   4 * m_eventTable->verticalHeader()->defaultSectionSize() +
                                   m_eventTable->horizontalScrollBar()->sizeHint().height());
    fitMinimumSize(QSize(kWidth, kHeight));
    // Tab as the controls read: across the two rows above the table, then the table.
    setTabOrder(accountsPopUp(), m_exportButton);
    setTabOrder(m_exportButton, m_searchField);
    setTabOrder(m_searchField, m_kindFilter);
    setTabOrder(m_kindFilter, m_eventTable);
}

namespace {
const QString kSizeKey = QStringLiteral("eventLogSize");
const QString kColumnsKey = QStringLiteral("eventLogColumnWidths");
} // namespace

void LogWindow::restoreLayout()
{
    GWPreferences* prefs = GWPreferences::sharedPreferences();
    if (!prefs)
        return;
    // "width,height" and the columns' widths left to right, as saveLayout() wrote them.
    const QStringList size = prefs->getStringValue(kSizeKey, QString()).split(u',');
    if (size.size() == 2) {
        const QSize saved(size.at(0).toInt(), size.at(1).toInt());
        if (saved.isValid())
            resize(saved.expandedTo(minimumSize()));
    }
    const QStringList widths = prefs->getStringValue(kColumnsKey, QString()).split(u',');
    if (widths.size() == EventTableModel::ColumnCount) {
        for (int column = 0; column < EventTableModel::ColumnCount; ++column) {
            const int width = widths.at(column).toInt();
            if (width > 0)
                m_eventTable->setColumnWidth(column, width);
        }
    }
}

void LogWindow::saveLayout() const
{
    GWPreferences* prefs = GWPreferences::sharedPreferences();
    if (!prefs)
        return;
    QStringList widths;
    for (int column = 0; column < EventTableModel::ColumnCount; ++column)
        widths.append(QString::number(m_eventTable->columnWidth(column)));
    const QString size = QString::number(width()) + u',' + QString::number(height());
    if (prefs->getStringValue(kSizeKey, QString()) != size)
        prefs->setStringValue(size, kSizeKey);
    if (prefs->getStringValue(kColumnsKey, QString()) != widths.join(u','))
        prefs->setStringValue(widths.join(u','), kColumnsKey);
}

QString LogWindow::cellToolTipAt(const QPoint& position) const
{
    // The whole text of a cell that is cut where it is drawn; nothing for one that fits.
    const QModelIndex index = m_eventTable->indexAt(position);
    if (!index.isValid())
        return {};
    const QString text = index.data(Qt::DisplayRole).toString();
    const int margin =
        m_eventTable->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_eventTable) + 1;
    const int room = m_eventTable->visualRect(index).width() - 2 * margin;
    return m_eventTable->fontMetrics().horizontalAdvance(text) > room ? text : QString();
}

void LogWindow::resizeEvent(QResizeEvent* event)
{
    AccountWindow::resizeEvent(event);
    updateScrollRange();
}

void LogWindow::hideEvent(QHideEvent* event)
{
    AccountWindow::hideEvent(event);
    saveLayout();
}

void LogWindow::updateScrollRange()
{
    // The viewport's height, worked out from the table's until it has been laid out.
    const QWidget* viewport = m_eventTable->viewport();
    int height = viewport->height();
    if (!m_eventTable->isVisible() || viewport->testAttribute(Qt::WA_PendingResizeEvent))
        height = m_eventTable->height() - 2 * m_eventTable->frameWidth() -
                 m_eventTable->horizontalHeader()->sizeHint().height() -
                 m_eventTable->horizontalScrollBar()->sizeHint().height();
    const int rowHeight = std::max(1, m_eventTable->verticalHeader()->defaultSectionSize());
    const int page = std::max(1, height / rowHeight);
    const bool atEnd = m_logScrollBar->value() >= m_logScrollBar->maximum();
    m_shown->setPageRows(page);
    // A row partly in view counts: a search finds at once what fills the table.
    m_model->setRowsShown(page + 1);
    m_logScrollBar->setPageStep(page);
    m_logScrollBar->setRange(0, m_shown->lastFirst());
    if (atEnd)
        scrollToEnd();
}

int LogWindow::logRowAt(int y) const
{
    return m_shown->sourceRow(m_eventTable->rowAt(y));
}

void LogWindow::setSelectedRows(const RowRanges& rows)
{
    m_selected = rows;
    m_selectedBefore.clear();
    m_anchor = -1;
    showSelection();
}

void LogWindow::showSelection()
{
    QItemSelection selection;
    const int first = m_shown->first();
    const int rows = m_shown->rowCount();
    if (rows > 0) {
        for (const auto& [from, to] : m_selected.within(first, first + rows - 1))
            selection.select(m_shown->index(from - first, 0),
                             m_shown->index(to - first, EventTableModel::ColumnCount - 1));
    }
    m_eventTable->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

bool LogWindow::handleViewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        mousePressed(static_cast<QMouseEvent*>(event));
        return true;
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (!m_dragging || !(mouse->buttons() & Qt::LeftButton))
            return true;
        const int y = int(mouse->position().y());
        const int height = m_eventTable->viewport()->height();
        m_dragDirection = y < 0 ? -1 : y >= height ? 1 : 0;
        if (m_dragDirection != 0 && !m_dragScroll.isActive())
            m_dragScroll.start();
        int row = logRowAt(std::clamp(y, 0, height - 1));
        if (row < 0)
            row = m_model->rowCount() - 1; // below the last row
        selectTo(row);
        return true;
    }
    case QEvent::MouseButtonRelease:
        m_dragging = false;
        m_dragDirection = 0;
        m_dragScroll.stop();
        return true;
    case QEvent::Wheel:
        // The wheel scrolls the log; sideways, the table's columns.
        if (static_cast<QWheelEvent*>(event)->angleDelta().y() != 0) {
            QCoreApplication::sendEvent(m_logScrollBar, event);
            return true;
        }
        return false;
    case QEvent::Resize:
        updateScrollRange();
        return false;
    case QEvent::ToolTip: {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString text = cellToolTipAt(help->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, m_eventTable->viewport());
        return true;
    }
    default:
        return false;
    }
}

void LogWindow::mousePressed(const QMouseEvent* event)
{
    // As the table itself would, in log rows: a click selects the row, Ctrl toggles it, Shift
    // selects from the last row clicked (Ctrl+Shift adding to what was selected), and a drag
    // selects from the row pressed, scrolling while held above or below the table.
    m_eventTable->setFocus(Qt::MouseFocusReason);
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const bool control = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    const int row = logRowAt(int(event->position().y()));
    if (row < 0) {
        if (!control && !shift)
            setSelectedRows({});
        return;
    }
    if (event->type() == QEvent::MouseButtonPress && event->button() == Qt::LeftButton)
        m_dragging = true;
    if (shift && m_anchor >= 0) {
        if (!control)
            m_selectedBefore.clear();
        selectTo(row);
        return;
    }
    if (control) {
        m_selected.toggle(row);
    } else {
        m_selected.clear();
        m_selected.add(row, row);
    }
    m_selectedBefore = m_selected;
    m_selectedBefore.remove(row, row);
    m_anchor = row;
    m_eventTable->selectionModel()->setCurrentIndex(m_shown->index(m_shown->rowOf(row), 0),
                                                    QItemSelectionModel::NoUpdate);
    showSelection();
}

void LogWindow::selectTo(int row)
{
    if (m_anchor < 0 || row < 0)
        return;
    m_selected = m_selectedBefore;
    m_selected.add(std::min(m_anchor, row), std::max(m_anchor, row));
    showSelection();
}

void LogWindow::dragStep()
{
    if (!m_dragging || m_dragDirection == 0) {
        m_dragScroll.stop();
        return;
    }
    m_logScrollBar->setValue(m_logScrollBar->value() + m_dragDirection);
    const int rows = m_shown->rowCount();
    if (rows > 0)
        selectTo(m_dragDirection < 0
                     ? m_shown->first()
                     : std::min(m_shown->first() + m_shown->pageRows(), m_shown->first() + rows) - 1);
}

void LogWindow::showEvent(QShowEvent* event)
{
    AccountWindow::showEvent(event);
    // The scroll range is known only once the table has its size.
    updateScrollRange();
    if (m_rowToShow >= 0 && m_rowToShow < m_model->rowCount())
        m_logScrollBar->setValue(m_rowToShow - m_shown->pageRows() / 2);
    else
        scrollToEnd();
    m_rowToShow = -1;
}

bool LogWindow::selectEvent(Account* account, qint64 eventId)
{
    const int index = account ? accountsPopUp()->findText(account->username()) : -1;
    if (index < 0)
        return false;
    if (currentAccount() != account) {
        accountsPopUp()->setCurrentIndex(index);
        accountSelectionChanged();
    }
    // The event is shown among all the others: a search or kind filter would hide it.
    if (m_model->isFiltered()) {
        const QSignalBlocker blockSearch(m_searchField);
        const QSignalBlocker blockKind(m_kindFilter);
        m_searchField->clear();
        m_kindFilter->setCurrentIndex(0);
        applyFilter();
    }
    const int row = rowOfEvent(eventId);
    if (row < 0)
        return false;
    RowRanges selected;
    selected.add(row, row);
    m_logScrollBar->setValue(row - m_shown->pageRows() / 2);
    setSelectedRows(selected);
    m_anchor = row;
    m_rowToShow = isVisible() ? -1 : row;
    return true;
}

int LogWindow::rowOfEvent(qint64 eventId) const
{
    Account* account = currentAccount();
    if (!account || eventId <= 0)
        return -1;
    // The event behind a notice is nearly always among the newest: look from the end, a stretch
    // of ids at a time, the first ones small enough to be read back from the newest row without
    // placing the index's anchors (which walks it).
    qint64 chunk = 1024;
    for (qint64 end = m_model->rowCount(); end > 0;
         chunk = std::min<qint64>(chunk * 2, EventTableModel::kIdChunk)) {
        const qint64 first = std::max<qint64>(0, end - chunk);
        const QList<qint64> ids = account->eventIdsInRange(first, int(end - first));
        const qsizetype at = ids.lastIndexOf(eventId);
        if (at >= 0)
            return int(first + at);
        if (ids.size() != end - first)
            return -1;
        end = first;
    }
    return -1;
}

QList<QMetaObject::Connection> LogWindow::observeAccount(Account* account)
{
    return {
        connect(account, &Account::eventAdded, this, &LogWindow::handleEventAdded),
        connect(account, &Account::eventsRemoved, this, &LogWindow::handleEventsRemoved),
    };
}

bool LogWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_searchField && event->type() == QEvent::FocusIn)
        m_searchField->setClearButtonEnabled(true);
    if (watched == m_searchField && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        m_searchField->clear();
        return true;
    }
    if (watched == m_eventTable->viewport() && handleViewportEvent(event))
        return true;
    return AccountWindow::eventFilter(watched, event);
}

void LogWindow::applyFilter()
{
    EventFilter filter;
    filter.search = m_searchField->text();
    filter.kind = KindClass(std::clamp(m_kindFilter->currentIndex(), 0, 3));
    m_model->setFilter(filter);
    scrollToEnd();
}

void LogWindow::handleEventsRemoved(const QList<qint64>& eventIds)
{
    // One change of the model: the view is laid out once, whatever the number of rows.
    m_model->removeEvents(eventIds);
    scrollToEnd();
}

void LogWindow::handleEventsChanged()
{
    m_model->setAccount(currentAccount());
    scrollToEnd();
}

void LogWindow::handleEventAdded(const Event& event)
{
    m_model->appendEvent(event);
    scrollToEnd();
}

void LogWindow::scrollToEnd()
{
    m_logScrollBar->setValue(m_logScrollBar->maximum());
}

void LogWindow::deleteLogItems(GWDeletableTable* /*sender*/)
{
    const QList<EventPlace> keys = m_model->eventKeysAt(m_selected.rows());

    Account* account = currentAccount();
    setSelectedRows({});
    if (keys.isEmpty() || !account)
        return;
    account->removeEventsWithKeys(keys);
    GWDataManager::sharedDataManager()->saveContext();
}

namespace {
const QString kCsvFilter = QStringLiteral("CSV (*.csv)");
const QString kJsonLinesFilter = QStringLiteral("JSON Lines (*.jsonl)");
} // namespace

ExportFormat LogWindow::formatOfFilter(const QString& nameFilter)
{
    return nameFilter == kJsonLinesFilter ? ExportFormat::JsonLines : ExportFormat::Csv;
}

QString LogWindow::withSuffix(const QString& path, ExportFormat format)
{
    const QString suffix =
        format == ExportFormat::JsonLines ? QStringLiteral(".jsonl") : QStringLiteral(".csv");
    return path.endsWith(suffix, Qt::CaseInsensitive) ? path : path + suffix;
}

void LogWindow::exportLog()
{
    if (isExporting())
        return;
    QString filter = kCsvFilter;
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Export Event Log"), QDir::homePath() + u'/' + tr("Event Log") + QStringLiteral(".csv"),
        kCsvFilter + QStringLiteral(";;") + kJsonLinesFilter, &filter);
    if (path.isEmpty())
        return;
    const ExportFormat format = formatOfFilter(filter);
    QString error;
    m_alertExportFailure = true;
    if (!startExport(withSuffix(path, format), format, &error)) {
        m_alertExportFailure = false;
        QMessageBox::warning(this, tr("Export Failed"), error);
    }
}

std::optional<ExportRequest> LogWindow::exportRequest(ExportFormat format) const
{
    // The rows as the table shows them: the account's whole log, or the ids of the filter's
    // matches, so what is filtered out there stays out of the file. The rows themselves are
    // read from the store file by the export's own read-only connection, which needs the store
    // on a file: the shared store is the one at storeFilePath().
    const GWDataManager* store = GWDataManager::sharedDataManager();
    if (!store || !store->isPersistent())
        return std::nullopt;
    ExportRequest request;
    request.storePath = GWDataManager::storeFilePath();
    request.format = format;
    if (const Account* account = currentAccount()) {
        request.account = account->username();
        for (const Buddy* buddy : account->buddies())
            request.jids.insert(buddy->id(), buddy->jabberID());
    }
    request.rowCount = m_model->rowCount();
    if (currentAccount() && !m_model->isFiltered()) {
        // The whole log, read along the store's index: no ids taken here, which over a million
        // rows is a walk of the index of its own.
        request.wholeLog = true;
        return request;
    }
    QList<int> rows(m_model->rowCount());
    std::iota(rows.begin(), rows.end(), 0);
    request.eventIds = m_model->eventIdsAt(rows);
    return request;
}

QString LogWindow::exportToFile(const QString& path, ExportFormat format) const
{
    std::optional<ExportRequest> request = exportRequest(format);
    if (!request)
        return exportThroughModel(path, format);
    FileExport file(std::move(*request), path);
    if (QString error = file.open(); !error.isEmpty())
        return error;
    file.write();
    return file.commit();
}

QString LogWindow::exportThroughModel(const QString& path, ExportFormat format) const
{
    // A store kept in memory has no file to read beside it: the rows are read through the
    // table's model a page at a time, on this thread.
    const Account* account = currentAccount();
    const QString username = account ? account->username() : QString();
    QHash<qint64, QString> jids;
    if (account) {
        for (const Buddy* buddy : account->buddies())
            jids.insert(buddy->id(), buddy->jabberID());
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return FileExport::writeFailure(path, file.errorString());
    LogExportWriter writer(&file, format);
    writer.writeHeader();
    const int rows = m_model->rowCount();
    bool complete = true;
    for (int row = 0; row < rows && complete && writer.ok(); ++row) {
        const std::optional<Event> event = m_model->eventAt(row);
        complete = event.has_value();
        if (event)
            writer.writeRow(exportRow(*event, username, jids.value(event->buddyId)));
    }
    if (!complete) {
        file.cancelWriting();
        return FileExport::readFailure(path);
    }
    // Only a complete file replaces what was there; anything less is dropped.
    if (!writer.ok() || !file.commit()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return FileExport::writeFailure(path, why);
    }
    return {};
}

bool LogWindow::startExport(const QString& path, ExportFormat format, QString* error)
{
    if (isExporting()) {
        *error = tr("An export of the event log is already running.");
        return false;
    }
    std::optional<ExportRequest> request = exportRequest(format);
    if (!request) {
        *error = exportToFile(path, format);
        if (!error->isEmpty())
            return false;
        QTimer::singleShot(0, this, [this] { Q_EMIT exportFinished(true, {}); });
        return true;
    }
    const int rows = int(request->rowCount);
    auto file = std::make_unique<FileExport>(std::move(*request), path);
    *error = file->open();
    if (!error->isEmpty())
        return false;
    m_export = std::move(file);
    FileExport* running = m_export.get();
    m_exportThread.reset(QThread::create([running] { running->write(); }));
    connect(m_exportThread.get(), &QThread::finished, this, &LogWindow::finishExport);
    m_exportThread->start();
    showExportProgress(rows);
    return true;
}

void LogWindow::showExportProgress(int rows)
{
    // One dialog, kept for the next export: it is never deleted while a setValue() of it (which
    // runs the event loop for a modal dialog) may be under way.
    if (!m_exportProgress) {
        m_exportProgress = new QProgressDialog(this);
        m_exportProgress->setWindowTitle(tr("Export Event Log"));
        m_exportProgress->setLabelText(tr("Exporting the event log..."));
        m_exportProgress->setWindowModality(Qt::WindowModal);
        m_exportProgress->setAutoReset(false);
        m_exportProgress->setAutoClose(false);
        connect(m_exportProgress, &QProgressDialog::canceled, this, &LogWindow::cancelExport);
        m_exportTick.setInterval(100);
        connect(&m_exportTick, &QTimer::timeout, this, [this] {
            if (m_export && m_exportProgress)
                m_exportProgress->setValue(int(m_export->rowsWritten()));
        });
    }
    m_exportProgress->setRange(0, std::max(rows, 1));
    // Shown once the export has run this long, as a progress dialog does.
    m_exportProgress->setMinimumDuration(kExportProgressDelayMs);
    m_exportProgress->setValue(0);
    m_exportTick.start();
}

void LogWindow::cancelExport()
{
    if (m_export)
        m_export->cancel();
}

void LogWindow::finishExport()
{
    if (!m_exportThread)
        return;
    m_exportThread->wait();
    m_exportTick.stop();
    const bool cancelled = m_export->isCancelled();
    // Written on the worker, put in place here: a cancel up to this moment keeps the old file.
    const QString error = m_export->commit();
    m_export.reset();
    m_exportThread.reset();
    m_exportProgress->reset();
    m_exportProgress->hide();
    const bool alert = std::exchange(m_alertExportFailure, false);
    Q_EMIT exportFinished(!cancelled && error.isEmpty(), cancelled ? QString() : error);
    if (alert && !cancelled && !error.isEmpty())
        QMessageBox::warning(this, tr("Export Failed"), error);
}

} // namespace gw
