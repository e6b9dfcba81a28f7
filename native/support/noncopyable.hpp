// A base for the classes that own one thing each (a descriptor, a mapping,
// a scope, a list of references): neither copied nor moved.
#pragma once

namespace ombrel {

class noncopyable {
public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;

protected:
    noncopyable() = default;
    ~noncopyable() = default;
};

}  // namespace ombrel
