#pragma once

#include "focus/AppProcess.h"

#include <QObject>
#include <optional>

class QWidget;

namespace gw {

// Brings the program to the front when one of its windows opens, and hands the focus back
// to the application that was in front before.
class FocusManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FocusManager)
public:
    explicit FocusManager(QObject* parent = nullptr);
    ~FocusManager() override;

    static FocusManager* sharedFocusManager();
    static void setSharedFocusManager(FocusManager* instance);

    std::optional<AppProcess> secondaryMainApp() const { return m_secondaryMainApp; }
    void setSecondaryMainApp(std::optional<AppProcess> process) { m_secondaryMainApp = process; }

    // Centres the window on the primary screen (halves rounded away from zero), shows it in
    // front with the keyboard focus and makes the program frontmost (once the window is on
    // screen: a window the window manager has not yet taken on can't be brought forward).
    void showAndCenterWindow(QWidget* window);
    void forceAppFocus();
    void resignAppFocus();

    // round((screen - window) / 2), halves away from zero.
    static int centredOrigin(int screenExtent, int windowExtent);

    // When this program is not in front, remembers the process in front (asked again; "no
    // process" included; when this program has come to the front in between, the first answer)
    // as the one to hand the focus back to; true when it did.
    bool rememberFrontApp();

private:
    std::optional<AppProcess> m_secondaryMainApp;
};

} // namespace gw
