#pragma once

#include <QString>

namespace gw {

// Starting a program when the user logs in to the desktop session: whether an entry for it
// is there, adding one, removing one. The program is named by its path.
class AutoStart
{
public:
    AutoStart() = default;
    virtual ~AutoStart() = default;
    AutoStart(const AutoStart&) = delete;
    AutoStart& operator=(const AutoStart&) = delete;

    // The program the entries start.
    virtual QString program() const = 0;
    // Where the entries live (a folder); empty when there is no such place.
    virtual QString location() const = 0;

    virtual bool isEnabled() const = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;
};

// No start at login: never enabled, and enabling does nothing.
class NullAutoStart final : public AutoStart
{
public:
    explicit NullAutoStart(const QString& program = {})
        : m_program(program)
    {}

    QString program() const override { return m_program; }
    QString location() const override { return {}; }
    bool isEnabled() const override { return false; }
    void enable() override {}
    void disable() override {}

private:
    QString m_program;
};

} // namespace gw
