#include "focus/FocusManager.h"

#include "platform/SharedInstance.h"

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

void FocusManager::showAndCenterWindow(QWidget* window)
{
    if (!window)
        return;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The whole screen, panels included; its origin does not enter.
        const QSize screenSize = screen->geometry().size();
        // move() places the frame, so centre the frame (no frame known yet: the plain size).
        const QSize windowSize = window->frameGeometry().size();
        window->move(centredOrigin(screenSize.width(), windowSize.width()),
                     centredOrigin(screenSize.height(), windowSize.height()));
    }
    // The window manager may hand the focus to a new window as soon as it maps it, so note the
    // application in front before the window appears.
    rememberFrontApp();
    window->show();
    window->raise();
    window->activateWindow();
    // Only a window that the window manager has taken on can be brought to the front.
    QWindow* handle = window->windowHandle();
    if (!handle || handle->isExposed()) {
        forceAppFocus();
        return;
    }
    new WhenExposed(handle, [self = QPointer<FocusManager>(this)] {
        if (self)
            self->forceAppFocus();
    });
}

bool FocusManager::rememberFrontApp()
{
    const AppProcess current = AppProcess::currentProcess();
    if (current.isEqual(AppProcess::frontmostProcess()))
        return false;
    // Asked again: it may have changed. While the window manager moves the focus there may be
    // no active window for a moment, or it may already be this program's: neither "no process"
    // nor this program is anything to hand the focus back to.
    const AppProcess front = AppProcess::frontmostProcess();
    if (front.serial() == 0 || front.isEqual(current))
        return false;
    m_secondaryMainApp = front;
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
