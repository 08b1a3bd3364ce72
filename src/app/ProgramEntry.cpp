// The loadable part's entry points (glimwatch-program.so).
#include "app/ProgramEntry.h"

#include "app/GWAppDelegate.h"
#include "app/SecondLaunch.h"
#include "platform/QuitSignals.h"
#include "store/GWDataManager.h"

namespace gw {

namespace {

// The running program: the controller, the second-launch socket and the quit signals.
class Program final : public QObject
{
public:
    explicit Program(LaunchedParts parts)
        : m_delegate(instancesFrom(std::move(parts)))
    {
        connect(&m_secondLaunch, &SecondLaunch::preferencesRequested, &m_delegate,
                &GWAppDelegate::statusItemPrefences);
        connect(&m_secondLaunch, &SecondLaunch::logRequested, &m_delegate, &GWAppDelegate::statusItemLog);
        connect(&m_secondLaunch, &SecondLaunch::timelineRequested, &m_delegate,
                &GWAppDelegate::statusItemTimeline);
        connect(&m_quitSignals, &QuitSignals::received, &m_delegate, &GWAppDelegate::statusItemQuit);
        m_delegate.applicationDidFinishLaunching();
        // Only once the icon shows and the store is open: a copy started meanwhile finds nobody
        // to ask, says so and leaves.
        m_secondLaunch.listen();
    }

private:
    static GWAppDelegate::Instances instancesFrom(LaunchedParts parts)
    {
        GWAppDelegate::Instances instances;
        instances.statusItem = std::move(parts.statusItem);
        instances.dataManager = std::move(parts.dataManager);
        return instances;
    }

    GWAppDelegate m_delegate;
    SecondLaunch m_secondLaunch;
    QuitSignals m_quitSignals;
};

std::unique_ptr<QObject> start(LaunchedParts parts)
{
    return std::make_unique<Program>(std::move(parts));
}

bool askRunningCopy()
{
    return SecondLaunch::askRunningCopy();
}

constexpr ProgramEntryPoints kEntryPoints{GW_PROGRAM_BUILD, &start, &askRunningCopy};

} // namespace

} // namespace gw

const gw::ProgramEntryPoints* glimwatch_program_entry_points()
{
    return &gw::kEntryPoints;
}
