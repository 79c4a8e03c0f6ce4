// Records the host answers with (see the command table of the host).

export interface Status {
  active?: boolean;
  domainCount: number;
  lastUpdated: string;
}

export interface ConnectionRecord {
  process: string;
  pid: string;
  destination: string;
  state: string;
}

export interface LeakRecord {
  process: string;
  destination: string;
  matched_domain: string;
}

export interface ScreenSize {
  width: number;
  height: number;
}
