import { useEffect, useState } from 'react';
import { fetchAgents } from '../api/grants';
import { getStatus } from '../api/program';
import type { AgentRecord } from '../lib/agents';

// The gateway address, asked once when the component is shown; empty until it arrives or when
// the program cannot tell it.
export function useProxyAddr() {
  const [proxyAddr, setProxyAddr] = useState('');
  useEffect(() => {
    let alive = true;
    getStatus()
      .then((s) => alive && setProxyAddr(s.proxy_addr))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  return proxyAddr;
}

// The agents the program knows, asked once; none when it cannot tell.
export function useAgents() {
  const [agents, setAgents] = useState<AgentRecord[]>([]);
  useEffect(() => {
    let alive = true;
    fetchAgents()
      .then((list) => alive && setAgents(list))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  return agents;
}
