#pragma once

#include "focus/FocusManager.h"
#include "platform/SecretStore.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "support/TempXdgHome.h"

#include <QHash>
#include <QTest>
#include <functional>
#include <memory>

namespace gw::test {

// Secrets held in memory: the windows need a credential store, not the Secret Service.
class MemorySecretStore final : public SecretStore
{
public:
    Lookup lookup(const QString& service, const QString& account) override
    {
        const auto it = m_secrets.constFind(service + u'\n' + account);
        if (it == m_secrets.cend())
            return {Status::NotFound, {}, {}};
        return {Status::Ok, *it, {}};
    }
    Result store(const QString& service, const QString& account, const QString& secret) override
    {
        m_secrets.insert(service + u'\n' + account, secret);
        return {};
    }
    Result clear(const QString& service, const QString& account) override
    {
        m_secrets.remove(service + u'\n' + account);
        return {};
    }

private:
    QHash<QString, QString> m_secrets;
};

// A fresh user account for the windows: a store file in a temporary XDG home, preferences over
// a temporary settings file, a session manager that is not signed in and a focus manager, all
// installed as the shared instances while the object lives.
class WindowsTestEnv
{
public:
    // prepareStoreFile, when given, writes the store file (at its path) before it is opened.
    explicit WindowsTestEnv(const std::function<bool(const QString&)>& prepareStoreFile = {})
        : prepared(!prepareStoreFile || prepareStoreFile(GWDataManager::storeSavePath()))
        , store(std::make_unique<GWDataManager>())
        , prefs(std::make_unique<GWPreferences>(
              home.configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
              std::make_unique<MemorySecretStore>(),
              std::make_unique<GWAutoLaunch>(QStringLiteral("/bin/sh"),
                                             home.configHome() + QStringLiteral("/autostart")),
              nullptr))
        , sessions(std::make_unique<GWSessionManager>())
        , focus(std::make_unique<FocusManager>())
    {
        GWDataManager::setSharedDataManager(store.get());
        GWPreferences::setSharedPreferences(prefs.get());
        GWSessionManager::setSharedSessionManager(sessions.get());
        FocusManager::setSharedFocusManager(focus.get());
    }
    ~WindowsTestEnv()
    {
        FocusManager::setSharedFocusManager(nullptr);
        GWSessionManager::setSharedSessionManager(nullptr);
        GWPreferences::setSharedPreferences(nullptr);
        GWDataManager::setSharedDataManager(nullptr);
    }
    WindowsTestEnv(const WindowsTestEnv&) = delete;
    WindowsTestEnv& operator=(const WindowsTestEnv&) = delete;

    // A second, independent view of the store file: what a restart would read.
    std::unique_ptr<GWDataManager> reopenedStore() const
    {
        return std::make_unique<GWDataManager>(GWDataManager::storeSavePath(), nullptr);
    }

    TempXdgHome home; // first: the others live inside it
    bool prepared;
    std::unique_ptr<GWDataManager> store;
    std::unique_ptr<GWPreferences> prefs;
    std::unique_ptr<GWSessionManager> sessions;
    std::unique_ptr<FocusManager> focus;
};

} // namespace gw::test
