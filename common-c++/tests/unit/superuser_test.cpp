// Run as root, as the test suite is. Every change of user happens in a child.
#include "superuser.h"

#include "../support/child.h"

#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>

namespace {

// A non-root user id that the children switch to.
const uid_t kNobody = 65534;

void DropSetUidCapability()
{
    // Reads the current capability sets through the raw syscall. It then clears CAP_SETUID from
    // the effective and permitted sets in data[0], which holds capabilities 0 to 31.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    ASSERT_EQ(0, syscall(SYS_capget, &header, data));
    data[0].effective &= ~(1u << CAP_SETUID);
    data[0].permitted &= ~(1u << CAP_SETUID);
    ASSERT_EQ(0, syscall(SYS_capset, &header, data));
}

} // namespace

TEST(SuperUser, RootStaysRoot)
{
    ASSERT_EQ(0u, geteuid()) << "the tests run as root";
    {
        SuperUser su;
        EXPECT_EQ(0u, geteuid());
    }
    EXPECT_EQ(0u, geteuid());
}

TEST(SuperUser, RaisesAndRestoresInNestedScopes)
{
    ChildResult r = RunInChild([] {
        // seteuid leaves root as the real and saved user, which is what lets SuperUser raise back
        // to root.
        ASSERT_EQ(0, seteuid(kNobody));
        {
            SuperUser outer;
            EXPECT_EQ(0u, geteuid());
            {
                SuperUser inner;
                EXPECT_EQ(0u, geteuid());
            }
            EXPECT_EQ(0u, geteuid()) << "the inner scope restores the outer one's root";
        }
        EXPECT_EQ(kNobody, geteuid());
    });
    EXPECT_CHILD_PASSED(r);
}

TEST(SuperUser, FailsWithoutRootAsRealOrSavedUser)
{
    ChildResult r = RunInChild([] {
        // With the real, effective and saved ids all non-root, raising fails with EPERM and the
        // effective id stays unchanged.
        ASSERT_EQ(0, setresuid(kNobody, kNobody, kNobody));
        try {
            SuperUser su;
            ADD_FAILURE() << "root was gained";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string("Unable to gain super user priviledges: ") + std::strerror(EPERM), e.what());
        }
        EXPECT_EQ(kNobody, geteuid());
    });
    EXPECT_CHILD_PASSED(r);
}

TEST(SuperUser, AbortsWhenTheUserCannotBeRestored)
{
    ChildResult r = RunInChild([] {
        ASSERT_EQ(0, seteuid(kNobody));
        {
            SuperUser su;
            // Without CAP_SETUID the effective id can no longer return to kNobody, which is
            // neither the real nor the saved id. The test expects SuperUser's destructor to end
            // the child with SIGABRT before the print below.
            DropSetUidCapability();
            if (::testing::Test::HasFailure())
                return;
        }
        std::cout << "went on as user " << geteuid() << std::endl;
    });
    // The child must die by a signal, not exit; if it exited, its output is shown.
    EXPECT_FALSE(r.exited) << r.output;
    EXPECT_EQ(SIGABRT, r.signal);
}
