// The service's web site as the owner knows it; texts that name the site put
// it between literal pieces.
export const serviceSite = 'tarnwick.net';
