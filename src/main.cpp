// The import service: no arguments; settings come from tessal-service.yaml and ds.yaml.
#include "base/log.h"

int main() {
    base::Log().Info("importer starting");
    return 0;
}
