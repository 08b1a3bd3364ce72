#pragma once

#include <QCoreApplication>
#include <QPointer>

namespace gw {

// The program's single instances ("sharedDataManager" and the rest) are owned by the
// application object; this holds the one that is installed. A test installs its own.
// When nothing is installed, the first call makes one, parented to the application
// object so that it lives until the process ends.
template <typename T> class SharedInstance
{
public:
    static T* get()
    {
        if (!s_instance) {
            auto* made = new T(QCoreApplication::instance());
            s_instance = made;
        }
        return s_instance;
    }
    static void install(T* instance) { s_instance = instance; }
    static T* installed() { return s_instance; }

private:
    static inline QPointer<T> s_instance;
};

} // namespace gw
