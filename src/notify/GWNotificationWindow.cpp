#include "notify/GWNotificationWindow.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace gw {

namespace {

// The message view is 256 wide but the message is measured at 250: the difference is the
// view's own inner padding, 3 on each side, so the measured height always holds the text.
constexpr int kMessageViewWidth = 256;
constexpr int kMessagePadding = (kMessageViewWidth - GWNotificationWindow::kMessageWidth) / 2;

using VisibleList = std::vector<std::unique_ptr<GWNotificationWindow>>;

void clearVisibleList();

VisibleList& visibleList()
{
    static VisibleList list;
    static const bool cleanupRegistered = [] {
        // Widgets must go before the application object: the list is emptied on its way out.
        qAddPostRoutine(clearVisibleList);
        return true;
    }();
    Q_UNUSED(cleanupRegistered);
    return list;
}

void clearVisibleList()
{
    visibleList().clear();
}

// Plain text only: markup in a message is shown as it stands.
std::unique_ptr<QTextDocument> layOut(const QString& text, const QFont& font, qreal width)
{
    auto doc = std::make_unique<QTextDocument>();
    doc->setDocumentMargin(0);
    doc->setDefaultFont(font);
    doc->setPlainText(text);
    doc->setTextWidth(width);
    return doc;
}

// Pixel sizes: the pop-up's measures, its fonts' included, are in logical pixels.
QFont messageFont()
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(12);
    return font;
}

QFont titleFont()
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(14);
    font.setBold(true);
    return font;
}

class MessageView final : public QWidget
{
public:
    MessageView(const QString& text, const QFont& font, QWidget* parent)
        : QWidget(parent)
        , m_doc(layOut(text, font, GWNotificationWindow::kMessageWidth))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.translate(kMessagePadding, 0);
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, Qt::white);
        context.clip = QRectF(0, 0, GWNotificationWindow::kMessageWidth, height());
        m_doc->documentLayout()->draw(&painter, context);
    }

private:
    std::unique_ptr<QTextDocument> m_doc;
};

} // namespace

float heightForStringDrawing(const QString& text, const QFont& font, float width)
{
    // Like a laid-out text's used rectangle: an empty text uses no height.
    if (text.isEmpty())
        return 0.0f;
    return static_cast<float>(layOut(text, font, width)->size().height());
}

GWNotificationWindow::GWNotificationWindow(const QString& title, const QString& message,
                                           const PopupTiming& timing)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_timing(timing)
    , m_message(message)
{
    // Shown without taking the keyboard focus or activating the program.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);

    const QFont font = messageFont();
    m_messageHeight = heightForStringDrawing(message, font, kMessageWidth);
    const int h = static_cast<int>(std::ceil(m_messageHeight));
    const int height = h + 40;
    setFixedSize(kWidth, height);

    auto* background = new GWNotificationBackground(this);
    background->setGeometry(0, 0, kWidth, height);

    m_title = new QLabel(background);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setText(title);
    m_title->setFont(titleFont());
    QPalette palette = m_title->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_title->setPalette(palette);
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_title->setGeometry(10, 7, 250, 18);

    auto* messageView = new MessageView(message, font, background);
    messageView->setGeometry(10, height - 7 - h, kMessageViewWidth, h);

    m_vanishTimer = new QTimer(this);
    m_vanishTimer->setSingleShot(true);
    // Exact: Qt's default coarse timer may fire up to 5 % early or late.
    m_vanishTimer->setTimerType(Qt::PreciseTimer);
    connect(m_vanishTimer, &QTimer::timeout, this, &GWNotificationWindow::dispose);

    m_fade = new QPropertyAnimation(this, QByteArrayLiteral("windowOpacity"), this);
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (m_disposing)
            finishDisposing();
    });
}

GWNotificationWindow::~GWNotificationWindow() = default;

GWNotificationWindow* GWNotificationWindow::show(std::unique_ptr<GWNotificationWindow> popup)
{
    if (!popup)
        return nullptr;
    auto& list = visibleList();
    // Past the bound the oldest goes at once, without its fade, to make room.
    while (list.size() >= kMaxVisibleNotifications)
        list.erase(list.begin());
    GWNotificationWindow* shown = popup.get();
    shown->m_placedFrame = QRect(shown->pointForWindow(), shown->size());
    shown->move(shown->m_placedFrame.topLeft());
    list.push_back(std::move(popup));
    shown->startShowing();
    return shown;
}

void GWNotificationWindow::startShowing()
{
    // The vanish delay counts from the start of the fade-in.
    m_vanishTimer->start(m_timing.vanishMs);
    setWindowOpacity(0.0);
    QWidget::show();
    m_fade->setDuration(m_timing.fadeInMs);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void GWNotificationWindow::dispose()
{
    // A repeat (a click during the fade-out) restarts the fade from where it stands.
    m_disposing = true;
    m_fade->stop();
    m_fade->setDuration(m_timing.fadeOutMs);
    m_fade->setStartValue(windowOpacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}

void GWNotificationWindow::finishDisposing()
{
    hide();
    auto& list = visibleList();
    const auto it = std::find_if(list.begin(), list.end(), [this](const auto& p) { return p.get() == this; });
    if (it == list.end())
        return;
    // Called from our own animation's signal: delete once it has returned.
    it->release();
    list.erase(it);
    deleteLater();
}

void GWNotificationWindow::mousePressEvent(QMouseEvent* event)
{
    // The primary button's press only, as a click is; the others pass through untouched.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_vanishTimer->stop();
    dispose();
    event->accept();
}

std::vector<GWNotificationWindow*> GWNotificationWindow::visibleNotifications()
{
    std::vector<GWNotificationWindow*> out;
    for (const auto& p : visibleList())
        out.push_back(p.get());
    return out;
}

QPoint GWNotificationWindow::pointForWindow(const QRect& screen, const QSize& window,
                                            const std::vector<QRect>& visibleFrames)
{
    const int x = screen.x() + screen.width() - window.width() - 20;
    int y = screen.y() + 30;
    // One pass, oldest first: each overlap moves the candidate to 10 below that pop-up.
    for (const QRect& frame : visibleFrames) {
        if (QRect(QPoint(x, y), window).intersects(frame))
            y = frame.y() + frame.height() + 10;
    }
    return {x, y};
}

QPoint GWNotificationWindow::pointForWindow() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    std::vector<QRect> frames;
    // The frames as placed, not as the window system last reported them: pop-ups never move,
    // and a window manager that reparents a window can leave Qt with a stale position.
    for (const auto& p : visibleList())
        frames.push_back(p->m_placedFrame);
    return pointForWindow(screen ? screen->geometry() : QRect(), size(), frames);
}

QString GWNotificationWindow::title() const
{
    return m_title->text();
}

bool GWNotificationWindow::isVanishTimerActive() const
{
    return m_vanishTimer->isActive();
}

GWNotificationBackground::GWNotificationBackground(QWidget* parent)
    : QWidget(parent)
{}

void GWNotificationBackground::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.75f));
    painter.drawRoundedRect(QRectF(rect()), 5, 5);
}

} // namespace gw
