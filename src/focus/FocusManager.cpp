#include "focus/FocusManager.h"

#include "core/SharedInstance.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <functional>

namespace gw {

namespace {

// Runs a function once, when the window is first exposed (mapped and managed by the window
// manager); owned by the window, so it goes with it.
class WhenExposed final : public QObject
{
public:
    WhenExposed(QWindow* window, std::function<void()> then)
        : QObject(window)
        , m_then(std::move(then))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && m_then && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            deleteLater();
            std::exchange(m_then, nullptr)();
        }
        return false;
    }

private:
    std::function<void()> m_then;
};

} // namespace

FocusManager::FocusManager(QObject* parent)
    : QObject(parent)
{}

FocusManager::~FocusManager() = default;

FocusManager* FocusManager::sharedFocusManager()
{
    return SharedInstance<FocusManager>::get();
}

void FocusManager::setSharedFocusManager(FocusManager* instance)
{
    SharedInstance<FocusManager>::install(instance);
}

int FocusManager::centredOrigin(int screenExtent, int windowExtent)
{
    // std::lround takes exact halves away from zero: 512.5 -> 513, -10.5 -> -11.
    return static_cast<int>(std::lround((static_cast<double>(screenExtent) - windowExtent) / 2.0));
}

namespace {

// Places the window's frame in the middle of the primary screen (the whole screen, panels
// included; its origin does not enter). move() places the frame.
void centreFrame(QWidget* window)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QSize screenSize = screen->geometry().size();
    const QSize frameSize = window->frameGeometry().size();
    const QPoint origin(FocusManager::centredOrigin(screenSize.width(), frameSize.width()),
                        FocusManager::centredOrigin(screenSize.height(), frameSize.height()));
    if (window->frameGeometry().topLeft() != origin)
        window->move(origin);
}

} // namespace

void FocusManager::showAndCenterWindow(QWidget* window)
{
    if (!window)
        return;
    // Before the first show no frame is known yet, and the window's own size stands in for it;
    // once the window manager has framed the window, the frame is centred again.
    centreFrame(window);
    // The window manager may hand the focus to a new window as soon as it maps it, so note the
    // application in front before the window appears.
    rememberFrontApp();
    window->show();
    window->raise();
    window->activateWindow();
    // Only a window that the window manager has taken on can be brought to the front.
    QWindow* handle = window->windowHandle();
    if (!handle || handle->isExposed()) {
        centreFrame(window);
        forceAppFocus();
        return;
    }
    new WhenExposed(handle, [self = QPointer<FocusManager>(this), target = QPointer<QWidget>(window)] {
        if (target)
            centreFrame(target);
        if (self)
            self->forceAppFocus();
    });
}

bool FocusManager::rememberFrontApp()
{
    const AppProcess current = AppProcess::currentProcess();
    const AppProcess first = AppProcess::frontmostProcess();
    if (current.isEqual(first))
        return false;
    // Asked again, as the answer may have changed. "No process" (the desktop itself) counts: the
    // focus then stays where it is on the hand-back. When this program has come to the front in
    // between, the one in front until then is the first answer.
    const AppProcess front = AppProcess::frontmostProcess();
    m_secondaryMainApp = front.isEqual(current) ? first : front;
    return true;
}

void FocusManager::forceAppFocus()
{
    rememberFrontApp();
    AppProcess::currentProcess().makeFrontmost();
}

void FocusManager::resignAppFocus()
{
    if (m_secondaryMainApp)
        m_secondaryMainApp->makeFrontmost();
}

} // namespace gw
