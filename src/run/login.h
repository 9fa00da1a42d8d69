// Completes the user id from the console when the command line left part of
// it out (the password from KESTREL_PASSWORD_FILE when that names one), and
// logs on.  Returns only when logged on.
#pragma once

void oracle_login();
