#pragma once

#include "windows/AccountWindow.h"
#include "windows/TimelineView.h"

#include <QTimer>
#include <memory>

namespace gw {

// Timeline: per account, when each buddy was online over the last days, read from the stored
// "Online", "Online at sign-in" and "Offline" events and the session's sign-ons and sign-offs. Follows the
// store while open, and moves on with the clock once a minute while shown.
class TimelineWindow final : public AccountWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TimelineWindow)
public:
    static constexpr int kWidth = 820;
    static constexpr int kHeight = 360;

    // A new, fully built window, not yet shown; closing it only hides it.
    static std::unique_ptr<TimelineWindow> timelineWindow();

    // clock: what "now" is (the system's UTC clock when empty).
    explicit TimelineWindow(TimelineView::Clock clock = {}, QWidget* parent = nullptr);
    ~TimelineWindow() override;

    TimelineView* timeline() const { return m_view; }

protected:
    QList<QMetaObject::Connection> observeAccount(Account* account) override;
    void handleRecordsChanged() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    TimelineView* m_view;
    QTimer m_minute;
};

} // namespace gw
