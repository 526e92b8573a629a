#pragma once

namespace pelix {

// Whether the application starts by itself when the user logs in. Main thread.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // The state as the system would act on it now.
    virtual bool enabled() = 0;
    // Throws std::runtime_error carrying the system's reason when the change could not be made.
    virtual void setEnabled(bool on) = 0;
};

}  // namespace pelix
