// The command line: options, usage and version texts, the default token.
#pragma once
