#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "in_child.h"
#include "tmpdir.h"

TEST(Tmpdir, TemplateDirectoryComesFromTmpdirThenTheGivenOneThenSlashTmp)
{
  in_child::temp_dir env_dir, given;
  const char *old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  struct Case {
    const char *tmpdir_env; // null: unset
    const char *dir;
    const char *pfx;
    bool try_tmpdir;
    std::string expected;
  };
  std::string env_slashes = env_dir.path + "//";
  const Case cases[] = {
    {env_slashes.c_str(), given.path.c_str(), "kivo", true, env_dir.path + "/kivoXXXXXX"},
    {"/no/such/dir", given.path.c_str(), "kivo", true, given.path + "/kivoXXXXXX"},
    {nullptr, "/no/such/dir", "kivo", true, "/tmp/kivoXXXXXX"},
    {nullptr, nullptr, "", true, "/tmp/fileXXXXXX"},
    {env_dir.path.c_str(), given.path.c_str(), "longprefix", false, given.path + "/longpXXXXXX"},
    {nullptr, "/", "kivo", false, "/kivoXXXXXX"},
  };
  for (const Case &c : cases) {
    if (c.tmpdir_env)
      setenv("TMPDIR", c.tmpdir_env, 1);
    else
      unsetenv("TMPDIR");
    char buf[256];
    ASSERT_EQ(path_search(buf, sizeof buf, c.dir, c.pfx, c.try_tmpdir), 0);
    EXPECT_EQ(std::string(buf), c.expected);
  }
  unsetenv("TMPDIR");
  char small[10];
  errno = 0;
  EXPECT_EQ(path_search(small, sizeof small, nullptr, "kivo", true), -1);
  EXPECT_EQ(errno, EINVAL);
  char exact[sizeof "/tmp/kivoXXXXXX"];
  EXPECT_EQ(path_search(exact, sizeof exact, nullptr, "kivo", true), 0);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
}
