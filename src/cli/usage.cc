#include "cli/usage.h"

#include <fmt/format.h>

namespace tovrin::cli {

std::string UsageText(std::string_view program) {
  return fmt::format(
      "Tovrin keeps this computer reachable from your browser.\n"
      "\n"
      "Usage:\n"
      "  {0}                 Open the Tovrin window\n"
      "  {0} add [NAME]      Add this computer to your account\n"
      "  {0} add [NAME] --server https://HOST\n"
      "                        Add it to an account on that server instead\n"
      "  {0} status          Show whether browsers can reach this computer\n"
      "  {0} pause           Stop browsers from connecting until you resume\n"
      "  {0} resume          Let browsers connect again\n"
      "  {0} disconnect      End the session controlling this computer\n"
      "  {0} reconnect       Connect to Tovrin again, for example after another copy took over\n"
      "  {0} keep-reachable on|off  Keep this computer from sleeping while Tovrin runs\n"
      "  {0} open-at-login on|off  Start Tovrin when you sign in to this desktop\n"
      "  {0} replace-key     Replace this computer's sign-in key\n"
      "  {0} remove          Remove this computer from its account\n"
      "  {0} report asked-to-install|unknown-account|unwanted-access\n"
      "                        Remove this computer and ask Tovrin to review the account\n"
      "  {0} quit            Quit Tovrin (browsers can't connect until it runs again)\n"
      "  {0} run [--display :0]   Run Tovrin in this terminal (what sign-in starts)\n"
      "  {0} version\n",
      program);
}

}  // namespace tovrin::cli
