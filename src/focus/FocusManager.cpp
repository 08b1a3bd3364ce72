#include "focus/FocusManager.h"

#include "platform/SharedInstance.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

namespace gw {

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
    window->show();
    window->raise();
    window->activateWindow();
    forceAppFocus();
}

void FocusManager::forceAppFocus()
{
    const AppProcess current = AppProcess::currentProcess();
    if (!current.isEqual(AppProcess::frontmostProcess()))
        m_secondaryMainApp = AppProcess::frontmostProcess();
    current.makeFrontmost();
}

void FocusManager::resignAppFocus()
{
    if (m_secondaryMainApp)
        m_secondaryMainApp->makeFrontmost();
}

} // namespace gw
