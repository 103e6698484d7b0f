// The page's cloud worker: unpacks packed lidar clouds off the main thread.
// Takes {index, packed}; answers {index, x, y, intensity, count} or {index, error}.

import { unpack } from './cloud_decoder';

interface Request {
  index: number;
  packed: Uint8Array;
}

const scope = self as unknown as Worker;

scope.onmessage = (event: MessageEvent<Request>) => {
  const { index, packed } = event.data;
  try {
    const cloud = unpack(packed);
    scope.postMessage({ index, x: cloud.x, y: cloud.y, intensity: cloud.intensity, count: cloud.count }, [
      cloud.x.buffer,
      cloud.y.buffer,
      cloud.intensity.buffer,
    ]);
  } catch (e) {
    scope.postMessage({ index, error: String(e) });
  }
};
