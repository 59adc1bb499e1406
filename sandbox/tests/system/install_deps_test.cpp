// scripts/install-deps as root runs it on a machine, with the package tools
// replaced by stand-ins that report every package missing: no service may start
// while packages install, and the machine's own policy on starting services
// must be as it was afterwards. Each case runs in a mount namespace of its own,
// with a tmpfs over /usr/sbin.
#include "program.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kInstallDeps = STATION_SOURCE_DIR "/scripts/install-deps";

// $0 is install-deps, $1 the policy file's text beforehand (empty: none).
// Prints each apt-get call with what the policy answered then, and the policy
// file afterwards.
const char* const kRunner = R"RUNNER(set -e
mount -t tmpfs tmpfs /usr/sbin
stubs=$(mktemp -d)
printf '#!/bin/sh\nexit 1\n' > "$stubs/dpkg-query"
cat > "$stubs/apt-get" <<'STUB'
#!/bin/sh
policy=none
if [ -e /usr/sbin/policy-rc.d ]; then
  /usr/sbin/policy-rc.d some-service start && policy=0 || policy=$?
fi
echo "apt-get $1 policy=$policy" >> "$(dirname "$0")/calls"
STUB
chmod +x "$stubs/dpkg-query" "$stubs/apt-get"
if [ -n "$1" ]; then
  printf '%s\n' "$1" > /usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
fi
PATH="$stubs:$PATH" bash "$0" > /dev/null
cat "$stubs/calls"
if [ -e /usr/sbin/policy-rc.d ]; then
  echo "after: $(stat -c %a /usr/sbin/policy-rc.d)"
  cat /usr/sbin/policy-rc.d
else
  echo "after: none"
fi
)RUNNER";

std::string RunInstallDeps(const std::string& policy_before)
{
    std::string output;
    harness::ExitStatus status = harness::Run(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "--", "/bin/bash", "-c", kRunner,
                             kInstallDeps, policy_before},
        &output);
    EXPECT_TRUE(status.Success()) << status.ToString() << "\n" << output;
    return output;
}

TEST(InstallDeps, NoServiceStartsWhilePackagesInstallAndThePolicyIsPutBack)
{
    ASSERT_TRUE(harness::InSandbox());
    const std::string denies = "#!/bin/sh\n# the machine's own\nexit 101";
    const std::string allows = "#!/bin/sh\n# the machine's own\nexit 0";
    struct Case {
        std::string before;
        std::string output;
    } cases[] = {
        {"", "apt-get update policy=none\napt-get install policy=101\nafter: none\n"},
        {denies, "apt-get update policy=101\napt-get install policy=101\nafter: 755\n" + denies + "\n"},
        {allows, "apt-get update policy=0\napt-get install policy=101\nafter: 755\n" + allows + "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.output, RunInstallDeps(c.before)) << c.before;
}

} // namespace
