#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

class QFont;
class QLabel;
class QPropertyAnimation;
class QTimer;

namespace gw {

// Height of text wrapped to width in font, with no padding or margin.
float heightForStringDrawing(const QString& text, const QFont& font, float width);

// How long a pop-up stays and how long its fades take, in milliseconds. The defaults are the
// program's: gone 15 s after it starts fading in, a 1 s fade-in and a half-second fade-out.
struct PopupTiming
{
    int vanishMs = 15'000;
    int fadeInMs = 1'000;
    int fadeOutMs = 500;
};

// One pop-up notice: a rounded, translucent black panel near the top-right corner of the
// primary screen, below the pop-ups already showing. It fades in, stays until its vanish
// timer fires or it is clicked, fades out and is then deleted. Once shown it owns itself:
// the class-wide visible list holds it until its fade-out ends.
class GWNotificationWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWNotificationWindow)
public:
    // Pop-ups alive at once: about a screen's height of them; past this, the oldest is removed
    // at once to make room. The rate of notices is the dispatcher's flood bound
    // (NoticeFloodBound); this only keeps what it lets through, over 15 seconds, on the screen.
    static constexpr std::size_t kMaxVisibleNotifications = 16;

    static constexpr int kWidth = 270;
    static constexpr int kMessageWidth = 250;

    // Built but not on screen.
    GWNotificationWindow(const QString& title, const QString& message, const PopupTiming& timing = {});
    ~GWNotificationWindow() override;

    // Places the pop-up, hands it to the visible list (which owns it from then on), starts its
    // vanish timer and fades it in. Returns it, for observation only.
    static GWNotificationWindow* show(std::unique_ptr<GWNotificationWindow> popup);

    // Fades out from the current opacity; at the end hides the pop-up, takes it off the visible
    // list and deletes it. Harmless when repeated.
    void dispose();

    // Oldest first; includes pop-ups still fading out.
    static std::vector<GWNotificationWindow*> visibleNotifications();

    // Top-left origin for a window of size `window` on `screen` (the primary screen's full
    // geometry), given the frames of the visible pop-ups, oldest first: 20 from the right edge
    // and 30 below the top, moved once past each overlapping pop-up to 10 below it.
    static QPoint pointForWindow(const QRect& screen, const QSize& window,
                                 const std::vector<QRect>& visibleFrames);
    QPoint pointForWindow() const;

    QRect placedFrame() const { return m_placedFrame; }
    QString title() const;
    QString message() const { return m_message; }
    float messageHeight() const { return m_messageHeight; }
    bool isVanishTimerActive() const;
    const PopupTiming& timing() const { return m_timing; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void startShowing();
    void finishDisposing();

    PopupTiming m_timing;
    QString m_message;
    QRect m_placedFrame; // where show() put it; see pointForWindow()
    float m_messageHeight = 0;
    QLabel* m_title = nullptr;
    QTimer* m_vanishTimer = nullptr;
    QPropertyAnimation* m_fade = nullptr;
    bool m_disposing = false;
};

// The pop-up's content: paints the panel. Its children take no mouse events, so a click
// anywhere in the pop-up reaches the window.
class GWNotificationBackground final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWNotificationBackground)
public:
    explicit GWNotificationBackground(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace gw
