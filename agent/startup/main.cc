#include "agent/startup/agent_main.h"

int main() {
  return vesk::RunAgent();
}
