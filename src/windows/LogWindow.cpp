#include "windows/LogWindow.h"

#include "store/GWDataManager.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSignalBlocker>
#include <algorithm>

namespace gw {

std::unique_ptr<LogWindow> LogWindow::logWindow()
{
    return std::make_unique<LogWindow>();
}

LogWindow::LogWindow(QWidget* parent)
    : AccountWindow(parent)
    , m_model(new EventTableModel(this))
    , m_eventTable(new GWDeletableTable(this))
    , m_exportButton(new QPushButton(QStringLiteral("Export..."), this))
    , m_searchField(new QLineEdit(this))
    , m_kindFilter(new QComboBox(this))
{
    resize(kWidth, kHeight);

    m_searchField->setPlaceholderText(QStringLiteral("Search"));
    m_searchField->setClearButtonEnabled(true);
    m_searchField->installEventFilter(this);
    m_kindFilter->addItems({QStringLiteral("All"), QStringLiteral("Online and offline"),
                            QStringLiteral("Messages"), QStringLiteral("Typing")});
    connect(m_searchField, &QLineEdit::textChanged, this, &LogWindow::applyFilter);
    connect(m_kindFilter, &QComboBox::currentIndexChanged, this, &LogWindow::applyFilter);
    // A search adds older rows on top while it runs: the view stays at the end if it was there.
    connect(m_model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
        const QScrollBar* bar = m_eventTable->verticalScrollBar();
        m_wasAtEnd = bar->value() >= bar->maximum();
    });
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] {
        if (m_wasAtEnd)
            scrollToEnd();
    });

    m_eventTable->setModel(m_model);
    m_eventTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_eventTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_eventTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_eventTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_eventTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_eventTable->setShowGrid(false);
    m_eventTable->setWordWrap(false);
    // Rows of one height: the view never asks the model to measure a million rows.
    m_eventTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_eventTable->verticalHeader()->hide();
    m_eventTable->verticalHeader()->setDefaultSectionSize(m_eventTable->fontMetrics().height() + 6);
    m_eventTable->horizontalHeader()->setHighlightSections(false);
    for (int column = 0; column < EventTableModel::ColumnCount; ++column)
        m_eventTable->setColumnWidth(column, 150);
    m_eventTable->setDeleteTarget(this);
    m_eventTable->setDeleteAction([this](GWDeletableTable* table) { deleteLogItems(table); });
    connect(m_exportButton, &QPushButton::clicked, this, &LogWindow::exportLog);

    // Stacking order: scroll view, pop-up.
    m_eventTable->lower();

    setMinimumSize(kWidth, kHeight);
    resizeEvent(nullptr);

    finishBuilding();
    setWindowTitle(QStringLiteral("Event Log"));
}

LogWindow::~LogWindow() = default;

void LogWindow::resizeEvent(QResizeEvent* event)
{
    if (event)
        AccountWindow::resizeEvent(event);
    accountsPopUp()->setGeometry(10, 10, width() - 28 - kExportButtonWidth, 22);
    m_exportButton->setGeometry(width() - 10 - kExportButtonWidth, 10, kExportButtonWidth, 22);
    constexpr int kKindWidth = 150;
    m_searchField->setGeometry(10, 40, width() - 28 - kKindWidth, 22);
    m_kindFilter->setGeometry(width() - 10 - kKindWidth, 40, kKindWidth, 22);
    m_eventTable->setGeometry(10, 70, width() - 20, height() - 80);
    // A row partly in view counts: a search finds at once what fills the table.
    const int rowHeight = std::max(1, m_eventTable->verticalHeader()->defaultSectionSize());
    m_model->setRowsShown(m_eventTable->height() / rowHeight + 1);
}

void LogWindow::showEvent(QShowEvent* event)
{
    AccountWindow::showEvent(event);
    // The scroll range is known only once the table has its size.
    if (m_rowToShow >= 0 && m_rowToShow < m_model->rowCount())
        m_eventTable->scrollTo(m_model->index(m_rowToShow, 0), QAbstractItemView::PositionAtCenter);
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
    m_eventTable->selectRow(row);
    m_eventTable->scrollTo(m_model->index(row, 0), QAbstractItemView::PositionAtCenter);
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
    if (watched == m_searchField && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        m_searchField->clear();
        return true;
    }
    return AccountWindow::eventFilter(watched, event);
}

void LogWindow::applyFilter()
{
    EventFilter filter;
    filter.search = m_searchField->text();
    filter.kind = EventFilter::Kind(std::clamp(m_kindFilter->currentIndex(), 0, 3));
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
    m_eventTable->scrollToBottom();
}

void LogWindow::deleteLogItems(GWDeletableTable* /*sender*/)
{
    QList<int> rows;
    for (const QItemSelectionRange& range : m_eventTable->selectionModel()->selection()) {
        for (int row = range.top(); row <= range.bottom(); ++row)
            rows.append(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const QList<EventPlace> keys = m_model->eventKeysAt(rows);

    Account* account = currentAccount();
    if (keys.isEmpty() || !account) {
        m_eventTable->clearSelection();
        return;
    }
    // Cleared without working out what each of its ranges covered on screen (a selection of
    // thousands of scattered rows): the whole table is drawn again in any case.
    m_eventTable->selectionModel()->reset();
    m_eventTable->viewport()->update();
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
    QString filter = kCsvFilter;
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export Event Log"), QDir::homePath() + QStringLiteral("/Event Log.csv"),
        kCsvFilter + QStringLiteral(";;") + kJsonLinesFilter, &filter);
    if (path.isEmpty())
        return;
    const ExportFormat format = formatOfFilter(filter);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const QString error = exportToFile(withSuffix(path, format), format);
    QGuiApplication::restoreOverrideCursor();
    if (!error.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Export Failed"), error);
}

QString LogWindow::exportToFile(const QString& path, ExportFormat format) const
{
    // The rows as the table shows them, read through its model a page at a time: what is
    // filtered out there stays out here, and no more than a few pages are held at once.
    const Account* account = currentAccount();
    const QString username = account ? account->username() : QString();
    QHash<qint64, QString> jids;
    if (account) {
        for (const Buddy* buddy : account->buddies())
            jids.insert(buddy->id(), buddy->jabberID());
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("The event log could not be written to ") + path + QStringLiteral(": ") +
               file.errorString();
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
        return QStringLiteral("The event log could not be read from the store; nothing was written to ") +
               path;
    }
    // Only a complete file replaces what was there; anything less is dropped.
    if (!writer.ok() || !file.commit()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return QStringLiteral("The event log could not be written to ") + path + QStringLiteral(": ") + why;
    }
    return {};
}

} // namespace gw
