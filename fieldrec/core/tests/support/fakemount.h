// Stand-ins for the calls that would mount or unmount the host's disks: a
// test program that includes this header in one of its files links with
// -Wl,--wrap=mount,--wrap=umount,--wrap=seteuid, so the central object's
// disk handling runs against a record instead, under any user.
#ifndef FIELDREC_CORE_TESTS_FAKEMOUNT_H
#define FIELDREC_CORE_TESTS_FAKEMOUNT_H

#include <cerrno>
#include <string>
#include <sys/types.h>
#include <vector>

struct FakeMountCall {
    std::string call;   // "mount" or "umount"
    std::string source;
    std::string target;
    std::string type;
    std::string data;
};

struct FakeMount {
    std::vector<FakeMountCall> calls;
    int fail_with = 0;   // errno for the next calls, 0: they succeed

    static FakeMount& Instance()
    {
        static FakeMount fake;
        return fake;
    }
    int Answer()
    {
        if (fail_with == 0)
            return 0;
        errno = fail_with;
        return -1;
    }
};

extern "C" int __wrap_mount(const char* source, const char* target, const char* type, unsigned long,
                            const void* data)
{
    FakeMount& fake = FakeMount::Instance();
    fake.calls.push_back({"mount", source, target, type ? type : "", data ? static_cast<const char*>(data) : ""});
    return fake.Answer();
}

extern "C" int __wrap_umount(const char* target)
{
    FakeMount& fake = FakeMount::Instance();
    fake.calls.push_back({"umount", "", target, "", ""});
    return fake.Answer();
}

// The privileged scope changes nothing here: the calls inside it are fakes.
extern "C" int __wrap_seteuid(uid_t)
{
    return 0;
}

#endif
